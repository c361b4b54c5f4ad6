// A picture the shop names, with our own photograph standing in: the shop's address is used only
// when it is on the shop's origin (the window's policy would block anything else) and only until it
// fails to load. Backgrounds are drawn with this element too, never as a style built from the
// shop's text.
import { useState, type ImgHTMLAttributes } from "react";
import { isShopPicture } from "../lib/pictures.ts";

// The address to show: the shop's while it is allowed and has not failed, else none; and the
// error handler that records a failure.
export function useShopPicture(address: string | null | undefined) {
  const [failed, setFailed] = useState<string | null>(null);
  const usable = isShopPicture(address) && address !== failed ? address : null;
  const onError = usable === null ? undefined : () => setFailed(usable);
  return { address: usable, onError };
}

type ImgProps = Omit<ImgHTMLAttributes<HTMLImageElement>, "src" | "onError">;

export function ShopPicture({
  src,
  fallback,
  alt = "",
  ...rest
}: ImgProps & { src: string | null | undefined; fallback: string }) {
  const picture = useShopPicture(src);
  return (
    <img
      draggable={false}
      decoding="async"
      {...rest}
      alt={alt}
      src={picture.address ?? fallback}
      onError={picture.onError}
    />
  );
}
