package org.qdvip;

/** Hex text of byte arrays, both ways. */
final class Hex {
    private Hex() {}

    static String of(byte[] bytes) {
        if (bytes == null) return "null";
        StringBuilder s = new StringBuilder(bytes.length * 2);
        for (byte b : bytes) s.append(Character.forDigit((b >> 4) & 15, 16))
                .append(Character.forDigit(b & 15, 16));
        return s.toString().toUpperCase(java.util.Locale.ROOT);
    }

    static byte[] parse(String hex, String what) {
        if (hex == null) return null;
        if (hex.length() % 2 != 0) throw new IllegalArgumentException(what + ": odd hex length");
        byte[] out = new byte[hex.length() / 2];
        for (int i = 0; i < out.length; ++i) {
            int hi = Character.digit(hex.charAt(2 * i), 16);
            int lo = Character.digit(hex.charAt(2 * i + 1), 16);
            if (hi < 0 || lo < 0) throw new IllegalArgumentException(what + ": not hex");
            out[i] = (byte) (hi << 4 | lo);
        }
        return out;
    }
}
