
// ---- Raster-visibility domain -----------------------------------------------
// The raster front-end's visibility images, read by the primary pass instead
// of tracing primary rays (glass is still traced).

#ifdef RASTER
// rgb = world normal of the visible face.
layout(set = 0, binding = 45, rgba16f) uniform readonly image2D visNrmImg;
// rgb = world position of the visible point, a = material handle (0 = sky).
layout(set = 0, binding = 46, rgba32f) uniform readonly image2D visPosImg;
#endif
