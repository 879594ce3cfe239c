// The product's own pages, opened in the default browser through the
// companion. Set these to the real addresses when the product is published.
export const RELEASES_URL = "https://orvane.invalid/releases";
export const TERMS_URL = "https://orvane.invalid/terms";
