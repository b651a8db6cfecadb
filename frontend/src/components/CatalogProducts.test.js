import { describe, expect, it } from 'vitest';
import { mount } from '@vue/test-utils';
import CatalogProducts from './CatalogProducts.vue';

const hex = '0123456789abcdef'.repeat(4);

function snapshot(overrides = {}) {
  return {
    state: 'ready',
    catalog: {
      catalog_version: '1.0',
      revision: 3,
      products: [
        {
          app: 'zevko',
          name: 'Zevko',
          summary: 'Runs your automations.',
          lifecycle: 'available',
          assets: [{ sha256: `sha256:${hex}`, content_type: 'image/png', bytes: 10 }],
          details: [{ type: 'image', asset: `sha256:${hex}`, alt: 'The editor' }],
        },
        { app: 'saxel', name: 'Saxel', summary: 'Keeps notes.', lifecycle: 'coming-soon' },
      ],
    },
    updateRequiredApps: ['saxel'],
    checking: false,
    retry: false,
    reason: '',
    preview: false,
    ...overrides,
  };
}

describe('CatalogProducts', () => {
  it('shows every product and one image from the image route', async () => {
    const wrapper = mount(CatalogProducts, { props: { snapshot: snapshot() } });
    const items = wrapper.findAll('[data-catalog-products] [data-product]');
    expect(items.map((i) => i.find('h2').text())).toEqual(['Zevko', 'Saxel']);
    expect(items[1].text()).toContain('Coming soon');
    expect(items[1].text()).toContain('Needs a newer Quorvantide');
    const img = wrapper.get('[data-catalog-image]');
    expect(img.attributes('src')).toBe(`/catalog-assets/${hex}`);
    expect(img.attributes('alt')).toBe('The editor');
    expect(img.attributes('data-loaded')).toBeUndefined();
    expect(wrapper.find('[data-catalog-shown]').exists()).toBe(false);
    await img.trigger('load');
    expect(img.attributes('data-loaded')).toBe('true');
    expect(wrapper.find('[data-catalog-shown="true"]').exists()).toBe(true);
  });

  it.each([
    ['before the first answer', null, 'Loading the catalog…'],
    ['while loading', { state: 'loading', catalog: { products: null } }, 'Loading the catalog…'],
  ])('says it is loading %s', (_name, s, text) => {
    const wrapper = mount(CatalogProducts, { props: { snapshot: s } });
    expect(wrapper.text()).toContain(text);
    expect(wrapper.find('[data-catalog-products]').exists()).toBe(false);
  });

  it('shows the sentence of a failed check beside the held catalog', () => {
    const reason = 'The catalog could not be updated. Try again.';
    const wrapper = mount(CatalogProducts, {
      props: { snapshot: snapshot({ state: 'update-unavailable', reason, retry: true }) },
    });
    expect(wrapper.get('[role="alert"]').text()).toBe(reason);
    expect(wrapper.findAll('[data-product]').length).toBe(2);
  });

  it('marks a preview catalog and a running check', () => {
    const wrapper = mount(CatalogProducts, { props: { snapshot: snapshot({ preview: true, checking: true }) } });
    expect(wrapper.find('[data-catalog-preview]').exists()).toBe(true);
    expect(wrapper.find('[data-catalog-checking]').exists()).toBe(true);
  });

  it('shows no image for a digest the route would refuse', () => {
    const s = snapshot();
    s.catalog.products[0].assets[0].sha256 = `sha256:${hex.toUpperCase()}`;
    const wrapper = mount(CatalogProducts, { props: { snapshot: s } });
    expect(wrapper.find('[data-catalog-image]').exists()).toBe(false);
  });
});
