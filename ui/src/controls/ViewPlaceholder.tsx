import "./view-placeholder.css";

/** What a window shows while its view is not built: its name and a plain sentence. */
export function ViewPlaceholder({ title, text }: { title: string; text: string }) {
  return (
    <main className="view-placeholder">
      <h1>{title}</h1>
      <p>{text}</p>
    </main>
  );
}
