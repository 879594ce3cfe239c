// The Model Shop's rules, apart from React: reading the catalog, building
// its tabs, the card texts and the download state machine that queues one
// download at a time and follows it through the download status route.
import type { DownloadStatusAnswer } from "./providers";

const THIRTY_DAYS_MS = 2_592_000_000;

export interface CatalogSection {
  id: string;
  title: string;
  description: string;
}

export interface CatalogModel {
  id: string;
  displayName: string;
  tagline: string;
  vendor: string;
  section: string;
  sizeBytes: number;
  minRamGb: number;
  recommendedRamGb: number;
  mtp: boolean;
  modelCardUrl: string | null;
  useCases: string[];
  releasedAt: number | null;
}

export interface Catalog {
  sections: CatalogSection[];
  models: CatalogModel[];
}

// The little of an XML element the reader needs (a DOM element has it).
export interface XmlElement {
  tagName: string;
  children: ArrayLike<XmlElement>;
  textContent: string | null;
  getAttribute(name: string): string | null;
}

function kids(el: XmlElement, tag?: string): XmlElement[] {
  const out: XmlElement[] = [];
  for (let i = 0; i < el.children.length; i++) {
    const c = el.children[i];
    if (tag === undefined || c.tagName === tag) out.push(c);
  }
  return out;
}

// The first descendant of that name, depth first in document order.
function descendant(el: XmlElement, tag: string): XmlElement | null {
  for (const c of kids(el)) {
    if (c.tagName === tag) return c;
    const d = descendant(c, tag);
    if (d) return d;
  }
  return null;
}

function text(el: XmlElement | null): string {
  return (el?.textContent ?? "").trim();
}

function integer(el: XmlElement | null): number {
  const t = text(el);
  return /^[+-]?\d+$/.test(t) ? parseInt(t, 10) : 0;
}

export function readCatalog(root: XmlElement): Catalog {
  const sections: CatalogSection[] = [];
  for (const s of kids(root, "sections")) {
    for (const sec of kids(s, "section")) {
      sections.push({
        id: sec.getAttribute("id") || "other",
        title: sec.getAttribute("title") || "Other",
        description: sec.getAttribute("description") ?? "",
      });
    }
  }
  const models: CatalogModel[] = [];
  for (const m of kids(root, "model")) {
    const id = m.getAttribute("id") ?? "";
    if (id === "") continue;
    const download = descendant(m, "download");
    const runtime = descendant(m, "runtime");
    const mtp = descendant(m, "mtp");
    const card = text(descendant(m, "model-card-url"));
    const released = text(descendant(m, "released-at"));
    const releasedAt = released === "" ? NaN : Date.parse(released);
    const useCasesEl = descendant(m, "use-cases");
    models.push({
      id,
      displayName: text(descendant(m, "display-name")),
      tagline: text(descendant(m, "tagline")),
      vendor: text(descendant(m, "vendor")),
      section: m.getAttribute("section") || "other",
      sizeBytes: download ? integer(descendant(download, "size-bytes")) : 0,
      minRamGb: runtime ? integer(descendant(runtime, "min-ram-gb")) : 0,
      recommendedRamGb: runtime ? integer(descendant(runtime, "recommended-ram-gb")) : 0,
      mtp: mtp?.getAttribute("available") === "true",
      modelCardUrl: card === "" ? null : card,
      useCases: useCasesEl ? kids(useCasesEl, "case").map((c) => text(c)) : [],
      releasedAt: Number.isNaN(releasedAt) ? null : releasedAt,
    });
  }
  return { sections, models };
}

// Browser only: the catalog text through the page's XML parser.
export function parseCatalogText(xml: string): Catalog {
  const doc = new DOMParser().parseFromString(xml, "application/xml");
  if (doc.getElementsByTagName("parsererror").length > 0 || !doc.documentElement) {
    throw new Error("Catalog XML is malformed");
  }
  const root = doc.documentElement;
  if (root.tagName !== "orvane-models") return { sections: [], models: [] };
  return readCatalog(root as unknown as XmlElement);
}

export function isNewModel(m: CatalogModel, now: number): boolean {
  return m.releasedAt !== null && now - m.releasedAt < THIRTY_DAYS_MS;
}

export interface ShopTab extends CatalogSection {
  added?: boolean; // the "Other" tab for models of undeclared sections
}

export function buildTabs(catalog: Catalog): ShopTab[] {
  const anyDated = catalog.models.some((m) => m.releasedAt !== null);
  const tabs: ShopTab[] = catalog.sections.filter((s) => s.id !== "new" || anyDated);
  const declared = new Set(catalog.sections.map((s) => s.id));
  if (catalog.models.some((m) => !declared.has(m.section)) && !declared.has("other")) {
    tabs.push({ id: "other", title: "Other", description: "", added: true });
  }
  return tabs;
}

export function tabModels(tab: ShopTab, catalog: Catalog, ramGb: number, now: number): CatalogModel[] {
  const declared = new Set(catalog.sections.map((s) => s.id));
  let list: CatalogModel[];
  if (tab.id === "new") {
    return catalog.models.filter((m) => m.releasedAt !== null).sort((a, b) => (b.releasedAt ?? 0) - (a.releasedAt ?? 0));
  }
  if (tab.id === "recommended" && ramGb > 0) {
    list = catalog.models
      .filter((m) => m.minRamGb > 0 && m.minRamGb <= ramGb)
      .sort((a, b) => b.recommendedRamGb - a.recommendedRamGb || b.sizeBytes - a.sizeBytes);
  } else if (tab.id === "other") {
    list = catalog.models.filter((m) => m.section === "other" || !declared.has(m.section));
  } else {
    list = catalog.models.filter((m) => m.section === tab.id);
  }
  const fresh = list.filter((m) => isNewModel(m, now));
  const rest = list.filter((m) => !isNewModel(m, now));
  return [...fresh, ...rest];
}

export function tabDescription(tab: ShopTab, ramGb: number): string {
  if (tab.id === "recommended") {
    return ramGb > 0
      ? `The strongest models your ${ramGb} GB Mac can run well — largest first. Ranked by each model’s recommended RAM against your machine.`
      : "";
  }
  return tab.description;
}

export function emptyTabText(tab: ShopTab, catalog: Catalog, shownElsewhere: number): string[] {
  if (catalog.models.length === 0) return ["Couldn’t read the model catalog. Check your connection, then reopen the Shop."];
  return [
    `Nothing in “${tab.title}” for this version of Orvane.`,
    `The catalog may be newer than the app — check for an update in the menu bar. ${shownElsewhere} ${
      shownElsewhere === 1 ? "model is" : "models are"
    } available in the other sections.`,
  ];
}

export function shopSize(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  return `${Math.round(bytes / 1e3)} KB`;
}

export function memoryNote(m: CatalogModel, ramGb: number): { text: string; tooLarge: boolean } | null {
  if (ramGb > 0 && m.minRamGb > ramGb) return { text: `· needs ${m.minRamGb} GB RAM`, tooLarge: true };
  if (ramGb > 0 && m.recommendedRamGb > ramGb) return { text: `· tight — ${m.recommendedRamGb} GB rec.`, tooLarge: false };
  if (m.recommendedRamGb > 0) return { text: `· ${m.recommendedRamGb} GB RAM rec.`, tooLarge: false };
  return null;
}

// Download states, kept by the dialog only.
export type DlKind = "queued" | "downloading" | "retrying" | "verifying" | "stalled" | "cancelled" | "error" | "done";

export interface DlState {
  kind: DlKind;
  pct: number | null;
  attempt?: number | null;
  maxAttempts?: number | null;
  note?: string | null;
}

export interface Tracker {
  states: Record<string, DlState>;
  order: string[]; // ids in the order a state was first recorded
  startedAt: Record<string, number>;
  partial: Record<string, { bytes: number; at: number }>;
}

export const EMPTY_TRACKER: Tracker = { states: {}, order: [], startedAt: {}, partial: {} };

const ACTIVE: DlKind[] = ["queued", "downloading", "retrying", "verifying", "stalled"];
const RUNNING: DlKind[] = ["downloading", "retrying", "verifying"];

export function isActive(s: DlState | undefined): boolean {
  return !!s && ACTIVE.includes(s.kind);
}

export function activeIds(t: Tracker): string[] {
  return t.order.filter((id) => isActive(t.states[id]));
}

function setState(t: Tracker, id: string, s: DlState): Tracker {
  return { ...t, states: { ...t.states, [id]: s }, order: t.order.includes(id) ? t.order : [...t.order, id] };
}

function pctOf(part: number, whole: number): number {
  return Math.min(99, Math.round((part / whole) * 100));
}

// The state an opened dialog starts from, per model's first status answer.
export function initialFromStatus(t: Tracker, id: string, answer: DownloadStatusAnswer | null, sizeBytes: number, now: number): Tracker {
  if (!answer) return t;
  if (answer.present) return setState(t, id, { kind: "done", pct: 100 });
  const partial = answer.partialBytes ?? 0;
  if (partial > 0) {
    const next = setState(t, id, { kind: "downloading", pct: sizeBytes > 0 ? pctOf(partial, sizeBytes) : null });
    return { ...next, partial: { ...next.partial, [id]: { bytes: partial, at: now } } };
  }
  return t;
}

function sameState(a: DlState | undefined, b: DlState): boolean {
  return (
    !!a &&
    a.kind === b.kind &&
    a.pct === b.pct &&
    (a.attempt ?? null) === (b.attempt ?? null) &&
    (a.note ?? null) === (b.note ?? null)
  );
}

// One poll answer for an active model. `completed` tells the caller to run
// its change callback.
export function applyStatus(
  t: Tracker,
  id: string,
  answer: DownloadStatusAnswer | null,
  sizeBytes: number,
  now: number,
): { tracker: Tracker; completed: boolean } {
  const current = t.states[id];
  if (!answer || !isActive(current)) return { tracker: t, completed: false };
  if (answer.present) return { tracker: setState(t, id, { kind: "done", pct: 100 }), completed: true };
  const partial = answer.partialBytes;
  const p = answer.progress;
  if (p && (p.ageSeconds ?? 0) <= 25) {
    let pct: number | null = null;
    if (p.totalBytes > 0) pct = pctOf(p.receivedBytes, p.totalBytes);
    else if (partial !== null && partial !== undefined && sizeBytes > 0) pct = pctOf(partial, sizeBytes);
    const kind: DlKind =
      p.phase === "retrying"
        ? "retrying"
        : p.phase === "verifying" || p.phase === "installing"
          ? "verifying"
          : p.phase === "errored"
            ? "error"
            : "downloading";
    const note = p.phase === "errored" || p.phase === "retrying" ? (p.lastError ?? null) : null;
    const next: DlState = { kind, pct, attempt: p.attempt ?? null, maxAttempts: p.maxAttempts ?? null, note };
    let tracker = sameState(current, next) ? t : setState(t, id, next);
    if (partial !== null && partial !== undefined) {
      const seen = tracker.partial[id];
      if (!seen || seen.bytes !== partial) tracker = { ...tracker, partial: { ...tracker.partial, [id]: { bytes: partial, at: now } } };
    }
    return { tracker, completed: false };
  }
  if (partial !== null && partial !== undefined) {
    const pct = sizeBytes > 0 ? pctOf(partial, sizeBytes) : null;
    const seen = t.partial[id];
    if (!seen || partial > seen.bytes) {
      let tracker: Tracker = { ...t, partial: { ...t.partial, [id]: { bytes: partial, at: now } } };
      const next: DlState = { kind: "downloading", pct };
      if (!sameState(current, next)) tracker = setState(tracker, id, next);
      return { tracker, completed: false };
    }
    if (now - seen.at > 30_000 && current.kind !== "stalled") {
      return { tracker: setState(t, id, { kind: "stalled", pct: current.pct ?? pct }), completed: false };
    }
    return { tracker: t, completed: false };
  }
  const started = t.startedAt[id];
  if (current.kind === "downloading" && started !== undefined && now - started > 12_000) {
    return { tracker: setState(t, id, { kind: "cancelled", pct: null }), completed: false };
  }
  return { tracker: t, completed: false };
}

// "Download": queue the model unless it is installed or already on its way.
export function enqueue(t: Tracker, id: string, installed: boolean): Tracker {
  const s = t.states[id];
  if (installed) return t;
  if (s && (s.kind === "queued" || s.kind === "downloading" || s.kind === "done")) return t;
  return setState(t, id, { kind: "queued", pct: s?.pct ?? null });
}

// The next queued model to start, when nothing is running.
export function nextToStart(t: Tracker): string | null {
  if (t.order.some((id) => RUNNING.includes(t.states[id]?.kind))) return null;
  return t.order.find((id) => t.states[id]?.kind === "queued") ?? null;
}

export function markStarted(t: Tracker, id: string, now: number): Tracker {
  const s = t.states[id];
  const next = setState(t, id, { kind: "downloading", pct: s?.pct ?? null });
  return { ...next, startedAt: { ...next.startedAt, [id]: now } };
}

export function markResumed(t: Tracker, id: string, now: number): Tracker {
  const next = setState(t, id, { kind: "downloading", pct: t.states[id]?.pct ?? null });
  return { ...next, startedAt: { ...next.startedAt, [id]: now }, partial: { ...next.partial, [id]: { bytes: 0, at: now } } };
}

export function forget(t: Tracker, id: string): Tracker {
  const states = { ...t.states };
  const startedAt = { ...t.startedAt };
  const partial = { ...t.partial };
  delete states[id];
  delete startedAt[id];
  delete partial[id];
  return { ...t, states, startedAt, partial };
}

// Closing the dialog forgets models that were queued but never started.
export function dropQueued(t: Tracker): Tracker {
  let out = t;
  for (const id of t.order) if (t.states[id]?.kind === "queued") out = forget(out, id);
  return out;
}

export type CardAction =
  | { kind: "installed" }
  | { kind: "too-large"; text: string; tooltip: string }
  | { kind: "downloading"; text: string; bar: number }
  | { kind: "queued" }
  | { kind: "retrying"; text: string; bar: number; note: string | null }
  | { kind: "verifying" }
  | { kind: "stalled"; text: string }
  | { kind: "download"; retry: boolean };

export function cardAction(m: CatalogModel, s: DlState | undefined, installed: boolean, ramGb: number): CardAction {
  if (installed || s?.kind === "done") return { kind: "installed" };
  if (ramGb > 0 && m.minRamGb > ramGb)
    return {
      kind: "too-large",
      text: `Too large for ${ramGb} GB`,
      tooltip: `This model needs at least ${m.minRamGb} GB of RAM; your Mac has ${ramGb} GB.`,
    };
  const pct = s?.pct ?? null;
  const bar = pct ?? 8;
  switch (s?.kind) {
    case "downloading":
      return { kind: "downloading", text: pct !== null ? `Downloading ${pct}%` : "Downloading…", bar };
    case "queued":
      return { kind: "queued" };
    case "retrying": {
      let text = "Connection lost — retrying";
      if (s.attempt !== null && s.attempt !== undefined) text += ` ${s.attempt}/${s.maxAttempts ?? 8}`;
      if (pct !== null) text += ` · ${pct}%`;
      return { kind: "retrying", text, bar, note: s.note ?? null };
    }
    case "verifying":
      return { kind: "verifying" };
    case "stalled":
      return { kind: "stalled", text: pct !== null ? `Interrupted at ${pct}%` : "Interrupted" };
    default:
      return { kind: "download", retry: s?.kind === "cancelled" };
  }
}
