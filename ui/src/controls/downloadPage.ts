// The product's addresses (website, support, download page) and the application's version; the
// download page opens in the browser through the program's opener.
import { invokeRaw, openExternal } from "../shared/ipc";

declare const __KESTRO_DOWNLOAD_URL__: string | undefined;
declare const __KESTRO_WEBSITE_ORIGIN__: string | null | undefined;
declare const __KESTRO_SUPPORT_EMAIL__: string | null | undefined;

/** The product website and the support address this build was made with (deployment values the
 * opener's list admits). */
export const websiteUrl: string = typeof __KESTRO_WEBSITE_ORIGIN__ === "string" ? __KESTRO_WEBSITE_ORIGIN__ : "https://kestro.example";
export const supportEmail: string = typeof __KESTRO_SUPPORT_EMAIL__ === "string" ? __KESTRO_SUPPORT_EMAIL__ : "support@kestro.example";

/** The application's version, from the framework. */
export function appVersion(): Promise<string> {
  return invokeRaw<string>("plugin:app|version");
}

/** The download address this build was made with (a deployment value the opener's list admits). */
export const downloadPageUrl: string = typeof __KESTRO_DOWNLOAD_URL__ === "string" ? __KESTRO_DOWNLOAD_URL__ : "https://kestro.example";

/** The translation key of the download page link's label. */
export const downloadPageLabelKey = "updateRequired.download";

export async function openDownloadPage(): Promise<void> {
  try {
    await openExternal(downloadPageUrl);
  } catch (error) {
    console.error("Could not open the Kestro download page", error);
  }
}
