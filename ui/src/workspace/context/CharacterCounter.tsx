/** The count of a text's characters (code points), " / " and the limit; marked over the limit. */
export function CharacterCounter({ text, max }: { text: string; max: number | undefined }) {
  const count = [...text].length;
  if (max === undefined) return null;
  return <span className={count > max ? "project-context-counter is-over-limit" : "project-context-counter"}>{`${count} / ${max}`}</span>;
}
