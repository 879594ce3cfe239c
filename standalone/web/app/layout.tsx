import type { Metadata } from "next";
import type { ReactNode } from "react";
import "./globals.css";
import FogCanvas from "@/components/FogCanvas";
import Header from "@/components/Header";
import Providers from "@/components/Providers";
import SignIn from "@/components/SignIn";
import WhatsNew from "@/components/WhatsNew";

export const metadata: Metadata = {
  title: "Orvane",
  description: "Orvane Desktop — Local AI Gateway",
  icons: {
    icon: [{ url: "/icon.png", type: "image/png" }],
    apple: "/apple-touch-icon.png",
  },
};

// Applies the stored glass style before the first paint.
const GLASS_SCRIPT = `try{var g=localStorage.getItem("orvane_glass")||"default";if(g==="medium"||g==="heavy")document.documentElement.classList.add("glass-"+g)}catch(e){}`;

export default function RootLayout({ children }: { children: ReactNode }) {
  return (
    <html lang="en" className="dark" suppressHydrationWarning>
      <head>
        <script dangerouslySetInnerHTML={{ __html: GLASS_SCRIPT }} />
      </head>
      <body className="min-h-screen font-sans antialiased">
        <Providers>
          <FogCanvas />
          <Header />
          <WhatsNew />
          <SignIn />
          <main className="mx-auto max-w-7xl px-4 pb-12 pt-20">{children}</main>
        </Providers>
      </body>
    </html>
  );
}
