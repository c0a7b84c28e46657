// A page test's project files: the one fake back end as the transport, and a file service that
// remembers nothing from the test before.
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../fs';

export function installFakeFiles(): FakeBridge {
  const bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  return bridge;
}
