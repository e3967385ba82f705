// An image the build may not carry: nothing is drawn while it cannot be loaded.
import { useState } from "react";

export function Artwork({ src, className, size }: { src: string; className?: string; size?: number }) {
  const [failed, setFailed] = useState<string | null>(null);
  if (failed === src) return null;
  return <img className={className} src={src} alt="" width={size} height={size} onError={() => setFailed(src)} />;
}

/** The sign-in screen's illustration for the page's theme. */
export function signInArt(dark: boolean): string {
  return dark ? "/images/sign-in-art-dark-charcoal.webp" : "/images/sign-in-art.webp";
}

/** The illustration of an onboarding step (0: access, 1: Stealth) for the page's theme. */
export function onboardingArt(step: number, dark: boolean): string {
  return `/images/onboarding-${step === 0 ? "permissions" : "stealth"}${dark ? "-dark" : ""}.webp`;
}
