import Link from "next/link";

export default function NotFound() {
  return (
    <div className="py-24 text-center">
      <h1 className="text-2xl font-semibold">404</h1>
      <p className="mt-2 text-zinc-400">This page could not be found.</p>
      <Link href="/" className="mt-6 inline-block text-sky-400 hover:underline">
        Back to the Dashboard
      </Link>
    </div>
  );
}
