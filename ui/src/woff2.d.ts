/** A font file imported for its URL in the built page. */
declare module '*.woff2?url' {
  const url: string;
  export default url;
}
