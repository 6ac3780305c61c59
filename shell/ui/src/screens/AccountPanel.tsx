export { AccountPanel } from "../account/AccountPanel";
