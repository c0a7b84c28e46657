// Files the bundler hands over as an address.
declare module '*.svg?url' {
  const src: string;
  export default src;
}
