// The keys of a header record that a test row leaves at "none": the back
// end sends every one of them, null where the message has no value.
export const HEADER_NONE = {
  inReplyTo: null,
  references: null,
  listId: null,
  listUnsubscribe: null,
  deliveredTo: null,
  authResults: null,
  returnPath: null,
  forwarded: false,
  redirected: false,
  priority: null,
  size: null,
  snippet: null,
} as const;
