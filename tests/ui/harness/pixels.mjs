// Reads a PNG's pixels inside the page (the browser decodes it), for tests that check what was
// actually painted. Returns { width, height, data } with data as a plain RGBA array.
export async function pngPixels(page, png) {
  const base64 = Buffer.isBuffer(png) ? png.toString('base64') : png;
  return page.evaluate(async (data) => {
    const image = new Image();
    image.src = 'data:image/png;base64,' + data;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(image, 0, 0);
    return { width: image.width, height: image.height, data: [...ctx.getImageData(0, 0, image.width, image.height).data] };
  }, base64);
}
