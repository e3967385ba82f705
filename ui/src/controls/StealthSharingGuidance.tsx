import "./controls.css";

// The path through the video-call program's own settings: its menu names, never translated.
const ZOOM_SETTINGS_PATH = "Settings → Share screen → Advanced → Screen capture mode → Advanced capture with window filtering";

/** How to share the screen in Zoom so that Stealth keeps Kestro out of the shared picture. */
export function StealthSharingGuidance() {
  return (
    <span className="stealth-sharing-guidance">
      <strong>Set up Screen Sharing in Zoom</strong>
      {"\n"}
      <span>{ZOOM_SETTINGS_PATH}</span>
      {"\n"}
      <span>Check sharing from a second device before your call</span>
    </span>
  );
}
