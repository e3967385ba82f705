import type { ComponentPropsWithRef } from "react";

export interface AppButtonProps extends ComponentPropsWithRef<"button"> {
  variant?: "secondary" | "primary" | "tinted";
  size?: "sm" | "md" | "lg";
}

/** The shared button: "app-button", its variant and size classes, and any extra class. */
export function AppButton({ variant = "secondary", size = "sm", type = "button", className, ...rest }: AppButtonProps) {
  const classes = ["app-button", `app-button--${variant}`, `app-button--${size}`];
  if (className) classes.push(className);
  return <button type={type} className={classes.join(" ")} {...rest} />;
}
