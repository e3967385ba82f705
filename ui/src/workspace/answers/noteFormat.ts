// The note document's format lives with the program's records; the answer views read it from here.
export * from "../../shared/noteFormat";
