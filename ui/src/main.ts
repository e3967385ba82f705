import { startPage } from "./page";

void startPage(location.search);
