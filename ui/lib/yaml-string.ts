// Front matter values the program writes (titles, names, ids) as one YAML scalar each.

/** A value as a double-quoted YAML string: a JSON string is one, with quotes, backslashes, line
 * breaks and other controls escaped, so no title can end its line or the block early. */
export function yamlString(text: string): string {
  return JSON.stringify(text);
}
