// English texts, the source of every translation.
export const en = {
  common: {
    windowError: "This window encountered an error. Reload it to continue.",
    reloadWindow: "Reload window",
  },
} as const;
