// The framework's own not-found page, under its own title rather than the
// console's (which the layout would otherwise give it).
import type { Metadata } from "next";
import FrameworkNotFound from "next/dist/client/components/builtin/not-found";

export const metadata: Metadata = { title: "404: This page could not be found." };

export default FrameworkNotFound;
