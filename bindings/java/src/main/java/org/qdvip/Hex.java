package org.qdvip;

import java.util.Locale;

/** Hex text of byte arrays, both ways. */
final class Hex {
    private Hex() {}

    static String of(byte[] bytes) {
        if (bytes == null) return "null";
        StringBuilder s = new StringBuilder(bytes.length * 2);
        for (byte b : bytes) s.append(Character.forDigit((b >> 4) & 15, 16))
                .append(Character.forDigit(b & 15, 16));
        return s.toString().toUpperCase(Locale.ROOT);
    }

    // ASCII hex digits only: Character.digit also takes other scripts'
    // digits (fullwidth, Arabic-Indic), which name no byte anyone meant.
    static byte[] parse(String hex, String what) {
        if (hex == null) return null;
        if (hex.length() % 2 != 0) throw new IllegalArgumentException(what + ": odd hex length");
        byte[] out = new byte[hex.length() / 2];
        for (int i = 0; i < hex.length(); ++i) {
            int d = digit(hex.charAt(i));
            if (d < 0) {
                throw new IllegalArgumentException(what + ": not an ASCII hex digit at index " + i);
            }
            out[i / 2] = (byte) (out[i / 2] << 4 | d);
        }
        return out;
    }

    private static int digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
}
