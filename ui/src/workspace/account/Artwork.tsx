// An image the build may not carry: nothing is drawn while it cannot be loaded.
import { useState } from "react";

export function Artwork({ src, className, size }: { src: string; className?: string; size?: number }) {
  const [failed, setFailed] = useState<string | null>(null);
  if (failed === src) return null;
  return <img className={className} src={src} alt="" width={size} height={size} onError={() => setFailed(src)} />;
}
