import "./controls.css";

/**
 * How to keep Kestro out of a shared screen. Stealth cannot hide a window from screen sharing on
 * this desktop, so the advice is to share a single window rather than the whole screen.
 */
export function StealthSharingGuidance() {
  return (
    <span className="stealth-sharing-guidance">
      <strong>Keep Kestro out of screen sharing</strong>
      {"\n"}
      <span>Share a single window instead of the whole screen: Stealth cannot hide Kestro from screen sharing on Linux</span>
      {"\n"}
      <span>Check sharing from a second device before your call</span>
    </span>
  );
}
