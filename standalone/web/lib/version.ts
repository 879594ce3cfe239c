// The console's version: the same text the gateway's /health reports.
export const CONSOLE_VERSION = "0.5.0.29";
