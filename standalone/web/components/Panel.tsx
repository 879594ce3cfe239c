// A titled glass panel, the building block of the console's pages.
import clsx from "clsx";
import type { ReactNode } from "react";

export default function Panel({
  title,
  caption,
  actions,
  className,
  children,
}: {
  title?: ReactNode;
  caption?: ReactNode;
  actions?: ReactNode;
  className?: string;
  children: ReactNode;
}) {
  return (
    <section className={clsx("glass-panel rounded-xl border border-white/10 p-4", className)}>
      {(title !== undefined || actions !== undefined) && (
        <header className="mb-3 flex items-baseline justify-between gap-2">
          <div>
            {title !== undefined && <h2 className="text-sm font-medium">{title}</h2>}
            {caption !== undefined && <p className="text-xs text-zinc-500">{caption}</p>}
          </div>
          {actions}
        </header>
      )}
      {children}
    </section>
  );
}

export function PageHead({ title, subtitle, children }: { title: string; subtitle: string; children?: ReactNode }) {
  return (
    <div className="flex flex-wrap items-end justify-between gap-3">
      <div>
        <h1 className="text-2xl font-semibold">{title}</h1>
        <p className="text-sm text-zinc-400">{subtitle}</p>
      </div>
      {children}
    </div>
  );
}

export const buttonClass =
  "inline-flex items-center gap-1.5 rounded-md border border-white/10 bg-white/5 px-3 py-1.5 text-sm hover:bg-white/10 disabled:cursor-not-allowed disabled:opacity-50";
export const primaryClass =
  "inline-flex items-center gap-1.5 rounded-md bg-sky-600 px-3 py-1.5 text-sm text-white hover:bg-sky-500 disabled:cursor-not-allowed disabled:opacity-50";
export const inputClass =
  "rounded-md border border-white/10 bg-black/30 px-2.5 py-1.5 text-sm outline-none focus:border-sky-500 disabled:opacity-50";
