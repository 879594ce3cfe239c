// Web sites of the outside agents, opened in the default browser.
export const HERMES_VENDOR_URL = "https://nousresearch.com";
export const OPENCODE_URL = "https://opencode.ai";
