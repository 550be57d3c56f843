# routing, refusals, decoding
