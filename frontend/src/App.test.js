import { describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import App from './App.vue';

function mountWith(about) {
  return mount(App, { global: { provide: { shellInfo: { about } } } });
}

describe('App', () => {
  it('shows the answer of the bound method', async () => {
    const wrapper = mountWith(async () => ({ name: 'Quorvantide', version: '9.8.7' }));
    await flushPromises();
    const answer = wrapper.get('[data-bound-answer]');
    expect(answer.text()).toContain('9.8.7');
  });

  it('says so when the call fails', async () => {
    const wrapper = mountWith(async () => {
      throw new Error('bindings: unknown method 1');
    });
    await flushPromises();
    expect(wrapper.find('[data-bound-answer]').exists()).toBe(false);
    expect(wrapper.get('[role="alert"]').text()).toBe('Quorvantide could not reach its services. Try again.');
  });
});
