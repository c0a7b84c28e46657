// A value built from a few inputs that seldom change between turns (the project, its loaded skills,
// the models and modes of the settings), kept until one of them does: the inputs are compared one by
// one by identity, so a store that replaces what it changes rebuilds exactly when it should.
export class InputsMemo<I extends readonly unknown[], V> {
  private held: { inputs: I; value: V } | null = null;

  /** The kept value while every input is the one it was built from; otherwise `build`'s, kept in its place. */
  get(inputs: I, build: () => V): V {
    const held = this.held;
    if (held && held.inputs.length === inputs.length && held.inputs.every((x, i) => Object.is(x, inputs[i]))) return held.value;
    const value = build();
    this.held = { inputs, value };
    return value;
  }
}
