import { describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import App from './App.vue';

const ready = {
  state: 'ready',
  catalog: { catalog_version: '1.0', revision: 1, products: [{ app: 'zevko', name: 'Zevko', summary: 'S', lifecycle: 'available' }] },
  updateRequiredApps: [],
  checking: false,
  reason: '',
  preview: true,
};

function mountWith(about, catalog = {}) {
  const productCatalog = {
    load: async () => ({ ...ready, state: 'loading', catalog: { products: null } }),
    launchCheck: async () => ready,
    state: async () => ready,
    ...catalog,
  };
  return mount(App, { global: { provide: { shellInfo: { about }, productCatalog } } });
}

describe('App', () => {
  it('shows the answer of the bound method and the catalog products', async () => {
    const wrapper = mountWith(async () => ({ name: 'Quorvantide', version: '9.8.7' }));
    await flushPromises();
    const answer = wrapper.get('[data-bound-answer]');
    expect(answer.text()).toContain('9.8.7');
    expect(wrapper.get('[data-product="zevko"]').text()).toContain('Zevko');
    expect(wrapper.find('[data-catalog-preview]').exists()).toBe(true);
    wrapper.unmount();
  });

  it('says so when the calls fail', async () => {
    const down = async () => {
      throw new Error('bindings: unknown method 1');
    };
    const wrapper = mountWith(down, { load: down });
    await flushPromises();
    expect(wrapper.find('[data-bound-answer]').exists()).toBe(false);
    const alerts = wrapper.findAll('[role="alert"]').map((a) => a.text());
    expect(alerts).toEqual([
      'Quorvantide could not reach its services. Try again.',
      'Quorvantide could not reach its services. Try again.',
    ]);
    wrapper.unmount();
  });
});
