"use client";
// The Dashboard's charts; the chart library is loaded with this module, on
// first use.
import { Bar, BarChart, Cell, Legend, Pie, PieChart, ResponsiveContainer, Tooltip, XAxis, YAxis } from "recharts";
import { latencyAxis, latencyTooltip } from "@/lib/dashboard";

const COLORS = ["#34d399", "#f87171", "#60a5fa", "#fbbf24", "#a78bfa", "#f472b6", "#22d3ee"];

export function Ring({ data, colors = COLORS }: { data: { name: string; value: number }[]; colors?: string[] }) {
  const shown = data.filter((d) => d.value > 0);
  return (
    <ResponsiveContainer width="100%" height={160}>
      <PieChart>
        <Pie data={shown} dataKey="value" nameKey="name" innerRadius={45} outerRadius={65} stroke="none">
          {shown.map((d, i) => (
            <Cell key={d.name} fill={colors[data.indexOf(d) % colors.length] ?? colors[i % colors.length]} />
          ))}
        </Pie>
        <Tooltip />
        <Legend />
      </PieChart>
    </ResponsiveContainer>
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
