// The permission list of the App tab, editable: a given permission offers "Manage" where the
// system has settings panes for it.
import { PermissionList } from "./PermissionList";
import { usePermissionSetup } from "./permissionSetup";

export function PermissionsList() {
  const setup = usePermissionSetup(true);
  return (
    <>
      <PermissionList setup={setup} editable />
      {setup.error ? <p role="alert">{setup.error}</p> : null}
    </>
  );
}
