// The photographs and logos built into the front end. Each import is the served address of the
// file ("/assets/<name>-<hash>.<ext>").
import heroCumulus from "../assets/art/hero-cumulus-a321-2400.webp";
import heroCockpit from "../assets/art/hero-cockpit-deck-2400.webp";
import heroAurora from "../assets/art/hero-aurora-wing-2400.webp";
import heroOvercast from "../assets/art/hero-overcast-wing-2400.webp";
import heroRiver from "../assets/art/hero-river-window-2400.webp";
import lenticularWing from "../assets/art/lenticular-wing.webp";
import sunsetA350 from "../assets/art/sunset-a350.webp";
import fogLandingLights from "../assets/art/fog-landing-lights.webp";
import logoLockup from "../assets/logo/logo-lockup-dark.svg";
import logoFooterLockup from "../assets/logo/logo-footer-lockup-dark.svg";

export const photos = {
  heroCumulus,
  heroCockpit,
  heroAurora,
  heroOvercast,
  heroRiver,
  lenticularWing,
  sunsetA350,
  fogLandingLights,
} as const;

export const logos = {
  // 5917 x 823: the masthead and the update curtain.
  lockup: logoLockup,
  // 3658 x 779: the foot of the rail.
  footerLockup: logoFooterLockup,
} as const;

// The editorial photograph shown for a product without a picture of its own, by its kind.
export function editorialImage(kind: string): string {
  switch (kind) {
    case "scenery":
    case "mission":
      return photos.lenticularWing;
    case "weather":
    case "utility":
    case "sound":
      return photos.heroOvercast;
    default:
      return photos.sunsetA350;
  }
}
