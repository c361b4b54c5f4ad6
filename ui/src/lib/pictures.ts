// Which picture addresses the front end may show. The window's content security policy lets
// pictures load only from the shop and from the avatar service; anything else the shop names is
// not put into the page at all (the caller shows its own stand-in instead of a broken picture).
import { shopOrigin } from "./format.ts";

export const AVATAR_SERVICE_ORIGIN = "https://www.gravatar.com";

function parsed(address: string): URL | null {
  try {
    return new URL(address);
  } catch {
    return null;
  }
}

// A picture of the shop: an absolute address on the shop's own origin.
export function isShopPicture(address: string | null | undefined): address is string {
  if (typeof address !== "string" || address === "") return false;
  const url = parsed(address);
  const shop = parsed(shopOrigin);
  if (!url || !shop) return false;
  return url.origin === shop.origin && url.username === "" && url.password === "";
}

// An account picture: the shop's, or one under the avatar service's "/avatar/" path.
export function isAvatarPicture(address: string | null | undefined): address is string {
  if (isShopPicture(address)) return true;
  if (typeof address !== "string") return false;
  const url = parsed(address);
  return (
    url !== null &&
    url.origin === AVATAR_SERVICE_ORIGIN &&
    url.pathname.startsWith("/avatar/") &&
    url.username === "" &&
    url.password === ""
  );
}
