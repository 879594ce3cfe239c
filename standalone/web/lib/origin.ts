// The page's origin, read after hydration so that the pre-rendered page and
// the first client render agree.
import { useSyncExternalStore } from "react";

const noSubscription = () => () => {};

export function useOrigin(): string {
  return useSyncExternalStore(
    noSubscription,
    () => window.location.origin,
    () => "",
  );
}
