"use client";
// The Usage page's charts; the chart library is loaded with this module, on
// first use.
import { Bar, BarChart, ComposedChart, Legend, Line, ResponsiveContainer, Tooltip, XAxis, YAxis } from "recharts";
import { formatUsageTokens } from "@/lib/usage";

export interface ChartRow {
  label: string;
  tokens: number;
  requests: number;
}

export function TokenBars({ data }: { data: ChartRow[] }) {
  return (
    <ResponsiveContainer width="100%" height={220}>
      <BarChart data={data}>
        <XAxis dataKey="label" tick={{ fontSize: 11 }} />
        <YAxis tickFormatter={(v) => formatUsageTokens(Number(v))} tick={{ fontSize: 11 }} />
        <Tooltip formatter={(v) => Number(v).toLocaleString()} />
        <Bar dataKey="tokens" fill="#60a5fa" />
      </BarChart>
    </ResponsiveContainer>
  );
}

export function RequestsAndTokens({ data }: { data: ChartRow[] }) {
  return (
    <ResponsiveContainer width="100%" height={220}>
      <ComposedChart data={data}>
        <XAxis dataKey="label" tick={{ fontSize: 11 }} />
        <YAxis yAxisId="requests" allowDecimals={false} tick={{ fontSize: 11 }} />
        <YAxis yAxisId="tokens" orientation="right" tickFormatter={(v) => formatUsageTokens(Number(v))} tick={{ fontSize: 11 }} />
        <Tooltip formatter={(v) => Number(v).toLocaleString()} />
        <Legend />
        <Bar yAxisId="requests" dataKey="requests" fill="#34d399" />
        <Line yAxisId="tokens" dataKey="tokens" stroke="#fbbf24" dot={false} />
      </ComposedChart>
    </ResponsiveContainer>
  );
}
