import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { providerImages } from "../../clients/accountSession";
import { AppIcon } from "../../controls/AccountBadges";
import { onboardingArt, signInArt } from "./Artwork";

// Every file the build serves under its own name (public/ → "/images/...").
const served = new Set(Object.keys(import.meta.glob("../../../public/**/*")).map((path) => path.replace("../../../public", "")));

describe("served images", () => {
  const referenced = [
    ...Object.values(providerImages),
    signInArt(false),
    signInArt(true),
    ...[0, 1].flatMap((step) => [onboardingArt(step, false), onboardingArt(step, true)]),
  ];

  it("serves every image the views reference, and no image they do not", () => {
    for (const path of referenced) expect(served, path).toContain(path);
    const images = [...served].filter((path) => path.startsWith("/images/") && !path.endsWith(".md"));
    expect(new Set(images)).toEqual(new Set(referenced));
  });

  it("gives each theme and each onboarding step its own illustration", () => {
    expect(new Set([signInArt(false), signInArt(true), onboardingArt(0, false), onboardingArt(0, true), onboardingArt(1, false), onboardingArt(1, true)]).size).toBe(6);
  });

  it("keeps the two notes beside the images", () => {
    expect(served).toContain("/images/illustrations.md");
    expect(served).toContain("/images/providers/marks.md");
  });
});

describe("AppIcon", () => {
  afterEach(() => document.documentElement.classList.remove("dark"));

  it("shows the light icon, then the dark one when the page turns dark, hidden from assistive technology", async () => {
    const { container } = render(<AppIcon size={18} />);
    const icon = () => container.querySelector("img.app-icon") as HTMLImageElement;
    expect(icon().getAttribute("src")).toMatch(/app-icon-light\.png$/);
    expect(icon().getAttribute("aria-hidden")).toBe("true");
    expect(icon().alt).toBe("");
    await act(async () => document.documentElement.classList.add("dark"));
    expect(icon().getAttribute("src")).toMatch(/app-icon-dark\.png$/);
  });
});
