// How many catalog models were released in the last 30 days (future dates
// count). Anything that cannot be read counts 0.
const THIRTY_DAYS_MS = 2_592_000_000;

export function countNewModels(xml: string | null | undefined, now: number = Date.now()): number {
  if (!xml) return 0;
  try {
    const doc = new DOMParser().parseFromString(xml, "application/xml");
    if (doc.getElementsByTagName("parsererror").length > 0) return 0;
    let n = 0;
    doc.querySelectorAll("orvane-models > model").forEach((model) => {
      const released = Array.from(model.children).find((c) => c.tagName === "released-at");
      const text = released?.textContent?.trim();
      if (!text) return;
      const at = Date.parse(text);
      if (Number.isNaN(at)) return;
      if (now - at < THIRTY_DAYS_MS) n += 1;
    });
    return n;
  } catch {
    return 0;
  }
}
