// The header's power button: its tone, tooltip and label from /api/power-state.
export type PowerTone = "green" | "amber" | "neutral";

export interface PowerState {
  mode?: string;
  powerSource?: string | null;
  summary?: string;
  detail?: string;
}

export function powerTone(state: PowerState | undefined): PowerTone {
  const mode = state?.mode ?? "unknown";
  const source = (state?.powerSource ?? "").toLowerCase();
  if (mode === "full_power" || (mode === "unknown" && source.includes("ac"))) return "green";
  if (mode === "throttled" || (mode === "unknown" && source.includes("battery") && !source.includes("ac"))) {
    return "amber";
  }
  return "neutral";
}

export function powerTexts(state: PowerState | undefined) {
  const summary = state?.summary ?? "Power state unknown";
  const detail = state?.detail ?? "Orvane could not read the current Mac power state.";
  return { summary, detail, tooltip: `${summary}. ${detail}`, label: `Power state: ${summary}` };
}
