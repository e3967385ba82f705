// The entry module of every window.
import "@fontsource-variable/inter/wght.css";
import "@fontsource-variable/inter/wght-italic.css";
import "@fontsource/jetbrains-mono/400.css";
import "./entry/index.css";
import "./controls/controls.css";

import { bootWindow } from "./entry/boot";

export { AppButton } from "./controls/AppButton";
export { setThemeOverride } from "./shared/theme";
export { reportCaptureFailure, reportCloudActionFailure } from "./shared/diagnostics";
export { osLanguage, osLocale } from "./shared/i18n";

const container = document.getElementById("root");
if (container) void bootWindow({ search: location.search, container });
