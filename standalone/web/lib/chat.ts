// The Chat page's history and the text of an answer.
export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  model?: string;
}

export const STORED_MESSAGES = 100;
export const SENT_MESSAGES = 50;

// Anything that is not a JSON array counts as an empty history.
export function parseHistory(text: string | null): ChatMessage[] {
  if (!text) return [];
  try {
    const v: unknown = JSON.parse(text);
    return Array.isArray(v) ? (v as ChatMessage[]) : [];
  } catch {
    return [];
  }
}

export function storedHistory(messages: ChatMessage[]): ChatMessage[] {
  return messages.slice(-STORED_MESSAGES);
}

export function requestMessages(messages: ChatMessage[]): { role: string; content: string }[] {
  return messages.slice(-SENT_MESSAGES).map((m) => ({ role: m.role, content: m.content }));
}

// The first choice's message content, else its text, else the whole answer.
export function replyText(answer: unknown): string {
  const choice = (answer as { choices?: { message?: { content?: unknown }; text?: unknown }[] } | null)?.choices?.[0];
  if (typeof choice?.message?.content === "string") return choice.message.content;
  if (typeof choice?.text === "string") return choice.text;
  return JSON.stringify(answer, null, 2) ?? "";
}
