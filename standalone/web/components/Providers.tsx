"use client";
// One cache configuration for the whole console: requests for one key within
// 2 s are merged, focus re-reads at most every 5 s, failures keep the last
// data and are retried after a randomised delay doubling from 5 s.
import { SWRConfig } from "swr";
import type { ReactNode } from "react";
import { fetcher } from "@/lib/api";

export default function Providers({ children }: { children: ReactNode }) {
  return (
    <SWRConfig
      value={{
        fetcher,
        dedupingInterval: 2000,
        focusThrottleInterval: 5000,
        errorRetryInterval: 5000,
        keepPreviousData: true,
      }}
    >
      {children}
    </SWRConfig>
  );
}
