// The catalog's first Load, asked for while the page is still being built:
// its answer travels while the app mounts, so the list can be in the first
// frames instead of one round trip after them. The first load() takes that
// answer; every later one asks again.
export function withEarlyLoad(api) {
  const early = api.load();
  // Taken by the first load(); a failure unasked for is no page error.
  early.catch(() => {});
  let taken = false;
  return {
    ...api,
    load() {
      if (taken) return api.load();
      taken = true;
      return early;
    },
  };
}
