#!/usr/bin/env bash
# Renders the PNG icons from the same shapes as the SVG sources (ImageMagick
# draws them itself, so no SVG renderer is needed). Run by hand after a change.
set -euo pipefail
cd "$(dirname "$0")"
big=1024  # drawn large, then scaled down smoothly
k=$((big / 256))
for s in 16 22 24 32 48 64 128 256; do
  convert -size ${big}x${big} xc:none \
    \( -size ${big}x${big} gradient:'#1f5fb0-#0b2a55' \) \
    \( -size ${big}x${big} xc:none -fill white -draw "roundrectangle $((16*k)),$((16*k)) $((240*k)),$((240*k)) $((44*k)),$((44*k))" \) \
    -delete 0 -compose CopyOpacity -composite \
    -compose Over -fill none -stroke white -strokewidth $((20*k)) -draw "circle $((118*k)),$((110*k)) $((172*k)),$((110*k))" \
    -strokewidth $((22*k)) -draw "line $((158*k)),$((150*k)) $((200*k)),$((192*k))" \
    -stroke '#8fc4f5' -strokewidth $((8*k)) -draw "bezier $((70*k)),$((206*k)) $((100*k)),$((190*k)) $((130*k)),$((214*k)) $((170*k)),$((200*k))" \
    -filter Lanczos -resize ${s}x${s} -depth 8 "app-$s.png"
done
# The tray's: blue while the server runs (tray-0), grey while it is paused.
for v in 0 paused; do
  fill=$([ $v = 0 ] && echo '#1f5fb0' || echo '#8a8f96')
  line=$([ $v = 0 ] && echo '#103060' || echo '#505458')
  k=64
  for s in 16 22 24 32; do
    convert -size $((16*k))x$((16*k)) xc:none -fill "$fill" -stroke "$line" -strokewidth $k \
      -draw "circle $((8*k)),$((8*k)) $((8*k)),$((k/2))" \
      -fill none -stroke white -strokewidth $((2*k)) -draw "circle $((15*k/2)),$((15*k/2)) $((11*k)),$((15*k/2))" \
      -draw "line $((19*k/2)),$((19*k/2)) $((25*k/2)),$((25*k/2))" \
      -filter Lanczos -resize ${s}x${s} -depth 8 "tray-$v-$s.png"
  done
done
