"use client";
// The Dashboard's charts; the chart library is loaded with this module, on
// first use.
import { Bar, BarChart, Cell, Legend, Pie, PieChart, ResponsiveContainer, Tooltip, XAxis, YAxis } from "recharts";
import { latencyAxis, latencyTooltip } from "@/lib/dashboard";

const RING = 132;
const COLORS = ["#34d399", "#f87171", "#60a5fa", "#fbbf24", "#a78bfa", "#f472b6", "#22d3ee"];

// A ring of fixed size with its legend under it. The chart library's own legend takes its room from the chart's
// height and, with two lines, was drawn over a ring cut off at the top; a
// ring in a container that measures its width can also render as a sliver
// while the card is laid out.
export function Ring({ data, colors = COLORS }: { data: { name: string; value: number }[]; colors?: string[] }) {
  const shown = data
    .map((d, i) => ({ ...d, color: colors[i % colors.length] }))
    .filter((d) => d.value > 0);
  return (
    <div className="flex min-w-0 flex-col items-center gap-2" data-testid="ring">
      <PieChart width={RING} height={RING} className="shrink-0">
        <Pie
          data={shown}
          dataKey="value"
          nameKey="name"
          cx="50%"
          cy="50%"
          innerRadius={RING / 2 - 22}
          outerRadius={RING / 2 - 4}
          stroke="none"
          isAnimationActive={false}
        >
          {shown.map((d) => (
            <Cell key={d.name} fill={d.color} />
          ))}
        </Pie>
        <Tooltip />
      </PieChart>
      <ul className="flex min-w-0 flex-wrap justify-center gap-x-3 gap-y-1 text-xs">
        {shown.map((d) => (
          <li key={d.name} className="flex items-center gap-1.5">
            <span className="h-2.5 w-2.5 shrink-0 rounded-sm" style={{ background: d.color }} />
            <span className="break-words text-zinc-300">{d.name}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function PercentileBars({ data }: { data: { name: string; p50: number; p95: number; p99: number }[] }) {
  return (
    <ResponsiveContainer width="100%" height={220}>
      <BarChart data={data}>
        <XAxis dataKey="name" tick={{ fontSize: 11 }} />
        <YAxis tickFormatter={latencyAxis} tick={{ fontSize: 11 }} />
        <Tooltip formatter={(v) => latencyTooltip(Number(v))} />
        <Legend />
        <Bar dataKey="p50" fill="#34d399" />
        <Bar dataKey="p95" fill="#fbbf24" />
        <Bar dataKey="p99" fill="#f87171" />
      </BarChart>
    </ResponsiveContainer>
  );
}

export function Histogram({ data }: { data: { label: string; count: number }[] }) {
  return (
    <ResponsiveContainer width="100%" height={220}>
      <BarChart data={data}>
        <XAxis dataKey="label" tick={{ fontSize: 11 }} />
        <YAxis allowDecimals={false} tick={{ fontSize: 11 }} />
        <Tooltip formatter={(v) => [`${v} requests`, ""]} />
        <Bar dataKey="count" fill="#60a5fa" />
      </BarChart>
    </ResponsiveContainer>
  );
}
