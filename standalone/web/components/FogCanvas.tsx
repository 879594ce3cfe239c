"use client";
// The animated background: a low-resolution fog shader at 60 % of the
// window size, at most one frame every 33.3 ms, paused while the document is
// hidden, stopped for good after 15 s, and never run for users who prefer
// reduced motion or where no graphics context is available.
import { useEffect, useRef } from "react";

const VERTEX = `attribute vec2 p; void main(){ gl_Position = vec4(p, 0.0, 1.0); }`;
const FRAGMENT = `precision mediump float;
uniform vec2 r; uniform float t;
float n(vec2 p){ return fract(sin(dot(p, vec2(12.9898,78.233))) * 43758.5453); }
float s(vec2 p){ vec2 i=floor(p), f=fract(p); f=f*f*(3.0-2.0*f);
  return mix(mix(n(i),n(i+vec2(1,0)),f.x), mix(n(i+vec2(0,1)),n(i+vec2(1,1)),f.x), f.y); }
void main(){ vec2 u = gl_FragCoord.xy / r; float v = 0.0; float a = 0.5; vec2 q = u * 3.0 + vec2(t*0.02, t*0.01);
  for (int k = 0; k < 4; k++) { v += a * s(q); q *= 2.0; a *= 0.5; }
  gl_FragColor = vec4(vec3(0.05, 0.07, 0.11) + v * vec3(0.05, 0.08, 0.12), 1.0); }`;

export default function FogCanvas() {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const canvas = ref.current;
    if (!canvas) return;
    if (window.matchMedia?.("(prefers-reduced-motion: reduce)").matches) return;
    const gl = canvas.getContext("webgl");
    if (!gl) return;
    const compile = (type: number, src: string) => {
      const sh = gl.createShader(type)!;
      gl.shaderSource(sh, src);
      gl.compileShader(sh);
      return sh;
    };
    const prog = gl.createProgram()!;
    gl.attachShader(prog, compile(gl.VERTEX_SHADER, VERTEX));
    gl.attachShader(prog, compile(gl.FRAGMENT_SHADER, FRAGMENT));
    gl.linkProgram(prog);
    gl.useProgram(prog);
    const buf = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buf);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    const loc = gl.getAttribLocation(prog, "p");
    gl.enableVertexAttribArray(loc);
    gl.vertexAttribPointer(loc, 2, gl.FLOAT, false, 0, 0);
    const uRes = gl.getUniformLocation(prog, "r");
    const uTime = gl.getUniformLocation(prog, "t");

    const resize = () => {
      canvas.width = Math.max(1, Math.floor(window.innerWidth * 0.6));
      canvas.height = Math.max(1, Math.floor(window.innerHeight * 0.6));
      gl.viewport(0, 0, canvas.width, canvas.height);
    };
    resize();
    window.addEventListener("resize", resize);

    const started = performance.now();
    let last = 0;
    let frame = 0;
    let stopped = false;
    const draw = (now: number) => {
      if (stopped) return;
      if (now - started > 15_000) {
        stopped = true;
        return;
      }
      if (!document.hidden && now - last >= 33.3) {
        last = now;
        gl.uniform2f(uRes, canvas.width, canvas.height);
        gl.uniform1f(uTime, (now - started) / 1000);
        gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
      }
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => {
      stopped = true;
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", resize);
    };
  }, []);
  return <canvas ref={ref} aria-hidden className="fog-canvas pointer-events-none fixed inset-0 -z-10 h-full w-full" />;
}
