// The program's own update: the start-up check, the user's operations one at
// a time, and polling while a step runs.
import { computed, ref } from 'vue';
import { completeSelfUpdate } from '../bridge/records.js';
import { isUnbound } from '../bridge/transport.js';
import { realTimers } from './timers.js';

export const selfUpdatePoll = 500;
export const unavailableReason = 'Updates are unavailable for this build.';
export const failedReason = 'Quorvantide could not check for updates. Try again.';

// Stands in for the update service in a build that does not bind it.
export function selfUpdateStub() {
  const answer = (over) => async () => completeSelfUpdate({ state: 'unavailable', ...over });
  const visible = { visible: true, reason: unavailableReason };
  return {
    State: answer({ reason: unavailableReason }),
    StartStartupCheck: answer({}),
    CancelDownload: answer({}),
    CheckNow: answer(visible),
    Retry: answer(visible),
    InstallNow: answer(visible),
  };
}

// The binding, replaced by the stub for good once the host says the
// service is not bound.
export function withStub(binding) {
  if (!binding) return selfUpdateStub();
  const stub = selfUpdateStub();
  let absent = false;
  const out = {};
  for (const name of Object.keys(stub)) {
    out[name] = async () => {
      if (absent) return stub[name]();
      try {
        return await binding[name]();
      } catch (err) {
        if (!isUnbound(err)) throw err;
        absent = true;
        return stub[name]();
      }
    };
  }
  return out;
}

const activeStates = ['checking', 'downloading', 'ready', 'installing'];
const pollStates = ['checking', 'downloading', 'verifying', 'installing'];

export function useAppUpdate(binding, timers = realTimers) {
  const api = withStub(binding);
  const snapshot = ref(completeSelfUpdate({ state: 'idle' }));
  const pending = ref(false);
  const dismissed = ref(false);
  let timer = null;
  let stopped = false;
  let startedOnce = false;

  const updateActive = computed(() => activeStates.includes(snapshot.value.state));
  const dialogVisible = computed(() => snapshot.value.visible &&
    ['available', 'failed', 'unavailable', 'succeeded'].includes(snapshot.value.state) &&
    !dismissed.value && !updateActive.value);

  function poll(states) {
    if (stopped || timer !== null || !states.includes(snapshot.value.state)) return;
    timer = timers.setTimeout(async () => {
      timer = null;
      try {
        const next = await api.State();
        if (stopped) return;
        snapshot.value = next;
        poll(states);
      } catch {
        // Polling stops quietly; the next user operation starts it again.
      }
    }, selfUpdatePoll);
  }

  async function start() {
    if (startedOnce) return;
    startedOnce = true;
    try {
      snapshot.value = await api.StartStartupCheck();
      poll(['checking']);
    } catch {
      // The start-up check is quiet: a failure shows nothing.
    }
  }

  const operation = (name, clearDismissed) => async () => {
    if (pending.value) return;
    if (clearDismissed) dismissed.value = false;
    pending.value = true;
    try {
      snapshot.value = await api[name]();
      poll(pollStates);
    } catch {
      snapshot.value = completeSelfUpdate({ ...snapshot.value, state: 'failed', reason: failedReason, visible: true,
        canRetry: true });
    } finally {
      pending.value = false;
    }
  };

  function stop() {
    stopped = true;
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  }

  return {
    snapshot, pending, dismissed, updateActive, dialogVisible, start, stop,
    checkNow: operation('CheckNow', true),
    retry: operation('Retry', true),
    installNow: operation('InstallNow', false),
    cancelDownload: operation('CancelDownload', false),
    later: () => { dismissed.value = true; },
  };
}
