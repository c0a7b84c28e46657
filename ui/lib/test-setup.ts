// Test set-up for every Vitest file: a view's first test loads its lazy modules cold, and on a
// machine busy with builds that alone can outlast Testing Library's one-second wait for an element.
import { configure } from '@testing-library/react';

configure({ asyncUtilTimeout: 10_000 });
