// The console is a static export that the gateway embeds and serves itself:
// no trailing slash (pages export as "agent.html"), no image optimiser, and
// no fixed build id, so asset names change with their contents.
/** @type {import('next').NextConfig} */
const nextConfig = {
  output: "export",
  trailingSlash: false,
  images: { unoptimized: true },
  reactStrictMode: true,
  poweredByHeader: false,
};

export default nextConfig;
