// Types of check-locales.mjs for the front end's unit tests.
export type BundleRecord = { readonly [key: string]: unknown };

export declare const LOCALE_CODES: readonly string[];
export declare function flatten(bundle: BundleRecord): Map<string, string | null>;
export declare function placeholders(text: string): string[];
export declare function checkBundle(
  code: string,
  english: BundleRecord,
  bundle: BundleRecord,
  builtInEmptyAnswer: string,
): string[];
export declare function checkInternalNames(code: string, bundle: BundleRecord): string[];
export declare function literalKeys(source: string): string[];
export declare function checkLocales(srcDir: string, codes?: readonly string[]): Promise<string[]>;
