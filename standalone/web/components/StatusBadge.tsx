"use client";
import clsx from "clsx";
import { statusInfo, statusTooltip } from "@/lib/statusCodes";

const TONES = {
  ok: "bg-emerald-500/15 text-emerald-300 ring-emerald-500/30",
  warn: "bg-amber-500/15 text-amber-300 ring-amber-500/30",
  err: "bg-rose-500/15 text-rose-300 ring-rose-500/30",
  neutral: "bg-zinc-500/15 text-zinc-300 ring-zinc-500/30",
} as const;

export default function StatusBadge({
  code,
  type,
  message,
}: {
  code: number;
  type?: string | null;
  message?: string | null;
}) {
  const info = statusInfo(code);
  return (
    <span
      title={statusTooltip(code, type, message).join("\n")}
      className={clsx("inline-flex rounded px-1.5 py-0.5 font-mono text-xs ring-1 ring-inset", TONES[info.tone])}
    >
      {code}
    </span>
  );
}
