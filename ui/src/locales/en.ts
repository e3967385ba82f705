// English texts, the source of every translation.
export const en = {
  common: {
    windowError: "This window encountered an error. Reload it to continue.",
    reloadWindow: "Reload window",
  },
  prompter: {
    chrome: {
      listenModeNotice: "Listen on. Keep call audio playing.",
      stealthModeNotice: "Stealth on. Kestro is hidden during screen sharing and captures",
      stealthModeBlankWindowNotice: "Stealth on. Screen sharing and captures show Kestro as a blank window",
      stealthModeOffNotice: "Stealth off. Kestro is visible during screen sharing.",
      pinNotice: "Window pinned. Stays on top.",
      unpinNotice: "Window unpinned",
    },
  },
  account: {
    tiers: {
      free: "Free",
      pro: "PRO",
    },
  },
  updateRequired: {
    download: "Download from the Kestro website",
  },
} as const;
