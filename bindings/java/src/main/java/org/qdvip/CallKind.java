package org.qdvip;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * A service call's kind: the library's call kind, the method's name, the
 * size of its numbers, and how its result object is read back from what the
 * glue hands over.
 */
abstract class CallKind<T> {
    // The library's QDQVR_CALL_* kinds.
    static final int COMMIT_ACCELERATE = 1;
    static final int QUERY_FLUX = 2;
    static final int COMMIT_COLLECT = 3;
    static final int QUERY_VIP_SERVER = 4;
    static final int ENTER_CHANNEL = 5;
    static final int QUERY_CDN_PEER = 6;
    static final int RESOURCE_EXIST = 7;

    final String name;
    final int nativeKind;
    final int numbers;
    final boolean needsTask;

    CallKind(String name, int nativeKind, int numbers, boolean needsTask) {
        this.name = name;
        this.nativeKind = nativeKind;
        this.numbers = numbers;
        this.needsTask = needsTask;
    }

    /** The result of a call that succeeded; n[0] is the HTTP status. */
    abstract T decode(long[] n, Object[] out);

    static final CallKind<FluxResult> FLUX = new CallKind<FluxResult>("queryFlux", QUERY_FLUX, 8,
            false) {
        @Override
        FluxResult decode(long[] n, Object[] out) {
            Native.Flat f = new Native.Flat(out);
            return new FluxResult((int) n[0], (int) n[1], (int) n[2], f.nextText(), n[3], n[4]);
        }
    };

    static final CallKind<AccelerateResult> COMMIT = new CallKind<AccelerateResult>(
            "commitAccelerate", COMMIT_ACCELERATE, 10, true) {
        @Override
        AccelerateResult decode(long[] n, Object[] out) {
            Native.Flat f = new Native.Flat(out);
            String message = f.nextText();
            return new AccelerateResult((int) n[0], (int) n[1], (int) n[2], message, n[3], n[4],
                    n[5], n[6], n[7] != 0, n[8], f.nextText());
        }
    };

    static final CallKind<Void> COLLECT = new CallKind<Void>("commitCollectTask",
            COMMIT_COLLECT, 1, true) {
        @Override
        Void decode(long[] n, Object[] out) {
            return null;
        }
    };

    static final CallKind<VipServerResult> VIP_SERVER = new CallKind<VipServerResult>(
            "queryVipServer", QUERY_VIP_SERVER, 4, true) {
        @Override
        VipServerResult decode(long[] n, Object[] out) {
            Native.Flat f = new Native.Flat(out);
            String message = f.nextText();
            String url = f.nextText();
            return new VipServerResult((int) n[0], (int) n[1], (int) n[2], message, url,
                    f.nextText());
        }
    };

    static final CallKind<ChannelResult> CHANNEL = new CallKind<ChannelResult>(
            "enterHighSpeedChannel", ENTER_CHANNEL, 8, true) {
        @Override
        ChannelResult decode(long[] n, Object[] out) {
            Native.Flat f = new Native.Flat(out);
            String message = f.nextText();
            String verify = f.nextText();
            List<Peer> peers = f.peers();
            List<VipServer> servers = new ArrayList<VipServer>(f.textsLeft() / 2);
            while (f.textsLeft() >= 2) servers.add(new VipServer(f.nextText(), f.nextText()));
            return new ChannelResult((int) n[0], (int) n[1], (int) n[2], n[3], message, verify,
                    n[4], n[5], n[6], peers, Collections.unmodifiableList(servers));
        }
    };

    static final CallKind<CdnPeerResult> CDN_PEERS = new CallKind<CdnPeerResult>(
            "queryCdnPeers", QUERY_CDN_PEER, 2, true) {
        @Override
        CdnPeerResult decode(long[] n, Object[] out) {
            return new CdnPeerResult((int) n[0], (int) n[1], new Native.Flat(out).peers());
        }
    };

    static final CallKind<ResourceExistsResult> EXISTS = new CallKind<ResourceExistsResult>(
            "resourceExists", RESOURCE_EXIST, 2, true) {
        @Override
        ResourceExistsResult decode(long[] n, Object[] out) {
            return new ResourceExistsResult((int) n[0], n[1] != 0);
        }
    };
}
