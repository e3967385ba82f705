// The product website's download page, opened in the browser through the program's opener.
import { openExternal } from "../shared/ipc";

declare const __KESTRO_DOWNLOAD_URL__: string | undefined;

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
